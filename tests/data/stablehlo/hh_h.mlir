module @jit_hh_h attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %c = stablehlo.constant dense<65> : tensor<i32>
    %0 = stablehlo.add %arg2, %c : tensor<i32>
    %1 = stablehlo.negate %0 : tensor<i32>
    %2 = stablehlo.convert %1 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<2.000000e+01> : tensor<f32>
    %3 = stablehlo.divide %2, %cst : tensor<f32>
    %4 = stablehlo.exponential %3 : tensor<f32>
    %cst_0 = stablehlo.constant dense<7.000000e-02> : tensor<f32>
    %5 = stablehlo.multiply %cst_0, %4 : tensor<f32>
    %c_1 = stablehlo.constant dense<35> : tensor<i32>
    %6 = stablehlo.add %arg2, %c_1 : tensor<i32>
    %7 = stablehlo.negate %6 : tensor<i32>
    %8 = stablehlo.convert %7 : (tensor<i32>) -> tensor<f32>
    %cst_2 = stablehlo.constant dense<1.000000e+01> : tensor<f32>
    %9 = stablehlo.divide %8, %cst_2 : tensor<f32>
    %10 = stablehlo.exponential %9 : tensor<f32>
    %cst_3 = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %11 = stablehlo.add %cst_3, %10 : tensor<f32>
    %cst_4 = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %12 = stablehlo.divide %cst_4, %11 : tensor<f32>
    %c_5 = stablehlo.constant dense<1> : tensor<i32>
    %13 = stablehlo.subtract %c_5, %arg0 : tensor<i32>
    %14 = stablehlo.convert %13 : (tensor<i32>) -> tensor<f32>
    %15 = stablehlo.multiply %5, %14 : tensor<f32>
    %16 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %17 = stablehlo.multiply %12, %16 : tensor<f32>
    %18 = stablehlo.subtract %15, %17 : tensor<f32>
    return %18 : tensor<f32>
  }
}
