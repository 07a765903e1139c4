module @jit_izh_u attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %0 = stablehlo.convert %arg2 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<2.000000e-01> : tensor<f32>
    %1 = stablehlo.multiply %cst, %0 : tensor<f32>
    %2 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %3 = stablehlo.subtract %1, %2 : tensor<f32>
    %cst_0 = stablehlo.constant dense<2.000000e-02> : tensor<f32>
    %4 = stablehlo.multiply %cst_0, %3 : tensor<f32>
    return %4 : tensor<f32>
  }
}
