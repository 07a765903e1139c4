module @jit_izh_V attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>, %arg3: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %0 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<4.000000e-02> : tensor<f32>
    %1 = stablehlo.multiply %cst, %0 : tensor<f32>
    %2 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %3 = stablehlo.multiply %1, %2 : tensor<f32>
    %c = stablehlo.constant dense<5> : tensor<i32>
    %4 = stablehlo.multiply %c, %arg0 : tensor<i32>
    %5 = stablehlo.convert %4 : (tensor<i32>) -> tensor<f32>
    %6 = stablehlo.add %3, %5 : tensor<f32>
    %cst_0 = stablehlo.constant dense<1.400000e+02> : tensor<f32>
    %7 = stablehlo.add %6, %cst_0 : tensor<f32>
    %8 = stablehlo.convert %arg2 : (tensor<i32>) -> tensor<f32>
    %9 = stablehlo.subtract %7, %8 : tensor<f32>
    %10 = stablehlo.convert %arg3 : (tensor<i32>) -> tensor<f32>
    %11 = stablehlo.add %9, %10 : tensor<f32>
    return %11 : tensor<f32>
  }
}
